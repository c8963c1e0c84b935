// The initials of a member without a photo: the first letters of the first
// two words, or "P".
export function initialsOf(name: string | null | undefined): string {
  const words = (name ?? "").trim().split(/\s+/).filter((w) => w !== "");
  if (words.length === 0) return "P";
  return words
    .slice(0, 2)
    .map((w) => Array.from(w)[0].toUpperCase())
    .join("");
}
