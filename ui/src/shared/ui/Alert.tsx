import type { ReactNode } from "react";

export interface AlertProps {
  variant?: "info" | "warning" | "destructive";
  title?: ReactNode;
  children?: ReactNode;
  action?: ReactNode;
}

/** A block of text that says what state the view is in; failures are announced at once. */
export function Alert({ variant = "info", title, children, action }: AlertProps) {
  return (
    <div className={`ui-alert ui-alert-${variant}`} role={variant === "destructive" ? "alert" : "status"}>
      <div className="ui-alert-body">
        {title && <div className="ui-alert-title">{title}</div>}
        {children && <div className="ui-alert-text">{children}</div>}
      </div>
      {action}
    </div>
  );
}
