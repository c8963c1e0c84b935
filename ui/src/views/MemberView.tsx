import { EmptyPage } from "./EmptyPage";

// Placeholder until the view is built: an empty page area.
export default function MemberView() {
  return <EmptyPage />;
}
