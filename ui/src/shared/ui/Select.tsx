import * as RadixSelect from "@radix-ui/react-select";
import { Check, ChevronDown } from "lucide-react";
import { Tooltip } from "./Tooltip";

export interface SelectOption {
  value: string;
  label: string;
}

export interface SelectProps {
  value: string;
  options: readonly SelectOption[];
  onChange(value: string): void;
  /** The tooltip, also the accessible name. */
  label: string;
  disabled?: boolean;
}

export function Select({ value, options, onChange, label, disabled }: SelectProps) {
  return (
    <RadixSelect.Root value={value} onValueChange={onChange} disabled={disabled}>
      <Tooltip text={label}>
        <RadixSelect.Trigger className="ui-field ui-select" aria-label={label}>
          <RadixSelect.Value />
          <RadixSelect.Icon>
            <ChevronDown size={14} aria-hidden />
          </RadixSelect.Icon>
        </RadixSelect.Trigger>
      </Tooltip>
      <RadixSelect.Portal>
        <RadixSelect.Content className="ui-menu" position="popper" sideOffset={4}>
          <RadixSelect.Viewport>
            {options.map((o) => (
              <RadixSelect.Item key={o.value} value={o.value} className="ui-menu-item ui-select-item">
                <RadixSelect.ItemText>{o.label}</RadixSelect.ItemText>
                <RadixSelect.ItemIndicator className="ui-select-check">
                  <Check size={14} aria-hidden />
                </RadixSelect.ItemIndicator>
              </RadixSelect.Item>
            ))}
          </RadixSelect.Viewport>
        </RadixSelect.Content>
      </RadixSelect.Portal>
    </RadixSelect.Root>
  );
}
