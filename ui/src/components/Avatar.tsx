import { useState } from "react";
import { initialsOf } from "../lib/avatar";

// A member's photo, or the initials of the name when there is none. A photo
// that cannot be loaded (its host unreachable while the desk is offline)
// counts as none, so no broken image stands in the list.
export function Avatar({ name, photo, size = 40 }: { name: string | null | undefined; photo?: string | null; size?: number }) {
  const [failed, setFailed] = useState<string | null>(null);
  const style = { width: size, height: size, fontSize: Math.round(size * 0.38) };
  if (photo && failed !== photo) {
    return (
      <img className="avatar" style={style} src={photo} alt="" loading="lazy" decoding="async" onError={() => setFailed(photo)} />
    );
  }
  return (
    <span className="avatar avatar-initials" style={style} aria-hidden="true">
      {initialsOf(name)}
    </span>
  );
}
