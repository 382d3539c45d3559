import * as RadixCheckbox from "@radix-ui/react-checkbox";
import { Check } from "lucide-react";
import { useId } from "react";
import "./checkbox.css";

export interface CheckboxProps {
  checked: boolean;
  onChange(checked: boolean): void;
  label: string;
}

/** A check box with its visible label. */
export function Checkbox({ checked, onChange, label }: CheckboxProps) {
  const id = useId();
  return (
    <span className="ui-checkbox-field">
      <RadixCheckbox.Root id={id} className="ui-checkbox" checked={checked} onCheckedChange={(c) => onChange(c === true)}>
        <RadixCheckbox.Indicator>
          <Check size={12} aria-hidden />
        </RadixCheckbox.Indicator>
      </RadixCheckbox.Root>
      <label htmlFor={id}>{label}</label>
    </span>
  );
}
