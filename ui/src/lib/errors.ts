// A failed command as the page shows it: a message and an optional detail.
export class PageError extends Error {
  readonly detail: string | null;

  constructor(message: string, detail?: string | null) {
    super(message);
    this.name = "PageError";
    this.detail = detail ? detail : null;
  }
}

export const FALLBACK_FAILURE = "Something went wrong.";
export const EMPTY_REPLY_FAILURE = "That action could not be completed.";

// Any failure as a page error: page errors stay as they are; a bridge
// rejection (a plain text) or a script error keeps its own message; anything
// else reads `fallback`.
export function toPageError(failure: unknown, fallback: string = FALLBACK_FAILURE): PageError {
  if (failure instanceof PageError) return failure;
  if (typeof failure === "string" && failure.trim() !== "") return new PageError(failure);
  if (failure instanceof Error && failure.message.trim() !== "") return new PageError(failure.message);
  return new PageError(fallback);
}
