import { fireEvent, render } from "@testing-library/react";
import { Avatar } from "./Avatar";

describe("the avatar", () => {
  it("shows the initials in place of a photo that cannot be loaded, and tries a new photo again", () => {
    const { container, rerender } = render(<Avatar name="Aigerim Alexander-Montgomery" photo="https://img.invalid/1.jpg" />);
    const img = container.querySelector("img");
    expect(img).not.toBeNull();
    fireEvent.error(img!);
    expect(container.querySelector("img")).toBeNull();
    expect(container.textContent).toBe("AA");
    rerender(<Avatar name="Aigerim Alexander-Montgomery" photo="https://img.invalid/2.jpg" />);
    expect(container.querySelector("img")?.getAttribute("src")).toBe("https://img.invalid/2.jpg");
  });
});
