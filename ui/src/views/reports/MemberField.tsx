import { useEffect, useId, useRef } from "react";
import { Avatar } from "../../components/Avatar";
import type { MemberSuggestion } from "./types";

interface MemberFieldProps {
  text: string;
  onText: (text: string) => void;
  suggestions: MemberSuggestion[];
  open: boolean;
  onOpen: (open: boolean) => void;
  onChoose: (member: MemberSuggestion) => void;
  required: boolean;
}

// The member text of a report with its suggestion list (member tab only).
export function MemberField({ text, onText, suggestions, open, onOpen, onChoose, required }: MemberFieldProps) {
  const id = useId();
  const box = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (!open) return undefined;
    const onDown = (e: MouseEvent) => {
      if (box.current && !box.current.contains(e.target as Node)) onOpen(false);
    };
    document.addEventListener("mousedown", onDown);
    return () => document.removeEventListener("mousedown", onDown);
  }, [open, onOpen]);
  return (
    <div className="field reports-member-field" ref={box}>
      <label htmlFor={id}>Member</label>
      <input
        id={id}
        value={text}
        placeholder="Name or ID"
        autoComplete="off"
        role="combobox"
        aria-expanded={open && suggestions.length > 0}
        onChange={(e) => {
          onText(e.target.value);
          onOpen(true);
        }}
        onFocus={() => {
          if (suggestions.length > 0) onOpen(true);
        }}
      />
      {required ? <p className="field-hint">Required — name or Palvex ID</p> : null}
      {open && suggestions.length > 0 ? (
        <ul className="reports-suggestions" role="listbox">
          {suggestions.map((member) => (
            <li key={member.id} role="option" aria-selected={false}>
              <button type="button" onClick={() => onChoose(member)}>
                <Avatar name={member.name} photo={member.profile_image} size={28} />
                <span>
                  <strong>{member.name}</strong>
                  <span className="muted">ID {member.palvex_user_id}</span>
                </span>
              </button>
            </li>
          ))}
        </ul>
      ) : null}
    </div>
  );
}
