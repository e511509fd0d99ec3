import { Eye, EyeOff, Lock } from "lucide-react";
import { useState } from "react";
import { FIELD_INPUT, LabelledField } from "@/components/LabelledField";

interface PasswordFieldProps {
  id: string;
  label: string;
  value: string;
  placeholder: string;
  onChange: (value: string) => void;
  // An eye button that shows the typed text; without it the text stays hidden.
  revealable?: boolean;
  tiled?: boolean;
}

export function PasswordField({ id, label, value, placeholder, onChange, revealable = true, tiled = false }: PasswordFieldProps) {
  const [shown, setShown] = useState(false);
  return (
    <LabelledField tiled={tiled} id={id} label={label} icon={<Lock size={16} />}>
      <input
        id={id}
        type={shown ? "text" : "password"}
        value={value}
        placeholder={placeholder}
        onChange={(e) => onChange(e.target.value)}
        className={FIELD_INPUT}
      />
      {revealable && (
        <button
          type="button"
          onClick={() => setShown((v) => !v)}
          aria-pressed={shown}
          aria-label="password visibility"
          className="p-1"
          style={{ background: "transparent", color: "#7F8C8D" }}
        >
          {shown ? <EyeOff size={16} aria-hidden="true" /> : <Eye size={16} aria-hidden="true" />}
        </button>
      )}
    </LabelledField>
  );
}
