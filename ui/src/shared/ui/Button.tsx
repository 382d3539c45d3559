import { forwardRef, type ButtonHTMLAttributes, type ReactNode } from "react";
import "../buttons.css";
import { Tooltip } from "./Tooltip";

export type ButtonVariant = "primary" | "secondary" | "ghost" | "destructive";

export interface ButtonProps extends ButtonHTMLAttributes<HTMLButtonElement> {
  variant?: ButtonVariant;
  size?: "sm" | "md";
}

export const Button = forwardRef<HTMLButtonElement, ButtonProps>(function Button(
  { variant = "secondary", size = "md", className, type = "button", ...rest },
  ref,
) {
  const classes = ["button", variant !== "secondary" && `button-${variant}`, size === "sm" && "button-sm", className]
    .filter(Boolean)
    .join(" ");
  return <button ref={ref} type={type} className={classes} {...rest} />;
});

export interface IconButtonProps extends Omit<ButtonProps, "children"> {
  /** The accessible name, also the tooltip unless `tooltip` is given. */
  label: string;
  tooltip?: string;
  icon: ReactNode;
}

/** A button that shows only an icon: its name is read out and shown as its tooltip. */
export const IconButton = forwardRef<HTMLButtonElement, IconButtonProps>(function IconButton(
  { label, tooltip, icon, variant = "ghost", size = "sm", className, ...rest },
  ref,
) {
  return (
    <Tooltip text={tooltip ?? label}>
      <Button
        ref={ref}
        aria-label={label}
        variant={variant}
        size={size}
        className={["button-icon", className].filter(Boolean).join(" ")}
        {...rest}
      >
        {icon}
      </Button>
    </Tooltip>
  );
});
