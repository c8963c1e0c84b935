import { initialsOf } from "../lib/avatar";

// A member's photo, or the initials of the name when there is none.
export function Avatar({ name, photo, size = 40 }: { name: string | null | undefined; photo?: string | null; size?: number }) {
  const style = { width: size, height: size, fontSize: Math.round(size * 0.38) };
  if (photo) return <img className="avatar" style={style} src={photo} alt="" loading="lazy" decoding="async" />;
  return (
    <span className="avatar avatar-initials" style={style} aria-hidden="true">
      {initialsOf(name)}
    </span>
  );
}
