import type { ReactNode } from "react";

export interface CardProps {
  title?: ReactNode;
  /** Controls in the card's head, beside the title. */
  actions?: ReactNode;
  description?: ReactNode;
  children?: ReactNode;
  className?: string;
  /** The accessible name of the card's region; the title text when it is one. */
  label?: string;
}

/** A bordered block of one concern, with its title, its head controls and its body. */
export function Card({ title, actions, description, children, className, label }: CardProps) {
  const name = label ?? (typeof title === "string" ? title : undefined);
  return (
    <section className={["ui-card", className].filter(Boolean).join(" ")} aria-label={name}>
      {(title || actions) && (
        <div className="ui-card-head">
          {title && <h2 className="ui-card-title">{title}</h2>}
          {actions && <div className="ui-card-actions">{actions}</div>}
        </div>
      )}
      {description && <div className="ui-card-text">{description}</div>}
      {children}
    </section>
  );
}
