// A collapsed section that reveals a failure's detail text.
export function TechnicalDetails({ detail }: { detail: string }) {
  return (
    <details className="tech-details">
      <summary>Technical details</summary>
      <pre>{detail}</pre>
    </details>
  );
}
