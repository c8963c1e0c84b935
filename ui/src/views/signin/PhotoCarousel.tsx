import { useEffect, useState } from "react";
import { usePrefersReducedMotion } from "../../app/usePrefersReducedMotion";

export const CAROUSEL_MS = 4_500;
export const PHOTOS = ["/visuals/visuals01.png", "/visuals/visuals02.png", "/visuals/visuals03.png", "/visuals/visuals04.png"];

// One sign-in picture at a time; moves on every 4.5 s unless the pointer is
// over it or the system asks for reduced motion.
export function PhotoCarousel() {
  const [current, setCurrent] = useState(0);
  const [hovered, setHovered] = useState(false);
  const reduced = usePrefersReducedMotion();
  useEffect(() => {
    if (hovered || reduced) return undefined;
    const id = window.setInterval(() => setCurrent((i) => (i + 1) % PHOTOS.length), CAROUSEL_MS);
    return () => window.clearInterval(id);
  }, [hovered, reduced]);
  return (
    <div className="carousel" onMouseEnter={() => setHovered(true)} onMouseLeave={() => setHovered(false)}>
      <div className="carousel-frame">
        {PHOTOS.map((src, i) => (
          <img key={src} src={src} alt="" className={i === current ? "shown" : ""} aria-hidden={i !== current} />
        ))}
      </div>
      <div className="carousel-dots" role="group" aria-label="Club photos">
        {PHOTOS.map((src, i) => (
          <button
            key={src}
            type="button"
            className={`carousel-dot ${i === current ? "current" : ""}`}
            aria-label={`Photo ${i + 1}`}
            aria-pressed={i === current}
            onClick={() => setCurrent(i)}
          />
        ))}
      </div>
    </div>
  );
}
