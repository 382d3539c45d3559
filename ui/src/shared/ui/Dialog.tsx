import * as RadixDialog from "@radix-ui/react-dialog";
import type { ReactNode } from "react";

export interface DialogProps {
  open: boolean;
  /** Called when the dialog is closed any way other than by one of its own buttons. */
  onDismiss(): void;
  title: ReactNode;
  description: ReactNode;
  children?: ReactNode;
  actions: ReactNode;
}

export function Dialog({ open, onDismiss, title, description, children, actions }: DialogProps) {
  return (
    <RadixDialog.Root open={open} onOpenChange={(o) => !o && onDismiss()}>
      <RadixDialog.Portal>
        <RadixDialog.Overlay className="ui-dialog-overlay" />
        <RadixDialog.Content className="ui-dialog">
          <RadixDialog.Title className="ui-dialog-title">{title}</RadixDialog.Title>
          <RadixDialog.Description className="ui-dialog-text">{description}</RadixDialog.Description>
          {children}
          <div className="ui-dialog-actions">{actions}</div>
        </RadixDialog.Content>
      </RadixDialog.Portal>
    </RadixDialog.Root>
  );
}
