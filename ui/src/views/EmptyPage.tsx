// The empty page area of a view that is not there yet, or of "member" and
// "device" without a selection.
export function EmptyPage() {
  return <div className="empty-page" data-empty-page="" />;
}
