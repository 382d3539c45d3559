import { useId, type InputHTMLAttributes, type ReactNode, type TextareaHTMLAttributes } from "react";

interface Labelled {
  /** The visible label above the field. */
  label: ReactNode;
  mono?: boolean;
  invalid?: boolean;
}

export type TextFieldProps = Labelled & Omit<InputHTMLAttributes<HTMLInputElement>, "onChange"> & { onChange(value: string): void };

/** A one-line text field with its label. */
export function TextField({ label, mono, invalid, onChange, className, ...rest }: TextFieldProps) {
  const id = useId();
  return (
    <div className="ui-text-field">
      <label htmlFor={id}>{label}</label>
      <input
        id={id}
        type="text"
        className={["ui-field", "ui-input", mono && "mono", className].filter(Boolean).join(" ")}
        aria-invalid={invalid || undefined}
        onChange={(e) => onChange(e.target.value)}
        {...rest}
      />
    </div>
  );
}

export type TextAreaProps = Labelled &
  Omit<TextareaHTMLAttributes<HTMLTextAreaElement>, "onChange"> & { onChange(value: string): void };

export function TextArea({ label, mono, invalid, onChange, className, ...rest }: TextAreaProps) {
  const id = useId();
  return (
    <div className="ui-text-field">
      <label htmlFor={id}>{label}</label>
      <textarea
        id={id}
        className={["ui-field", "ui-textarea", mono && "mono", className].filter(Boolean).join(" ")}
        aria-invalid={invalid || undefined}
        onChange={(e) => onChange(e.target.value)}
        {...rest}
      />
    </div>
  );
}
