import { Toaster, toast } from "sonner";
// Also in the bundled style sheet: the copy the library inserts at run time as an inline
// style element is refused by the page's content-security policy.
import "sonner/dist/styles.css";
import { errorText } from "../ipc/bridge";
import { useColorScheme } from "../theme/colorScheme";

/**
 * Notices (toasts): success, info, warning, error and the neutral message. An `id` option
 * replaces an earlier notice with the same id; `duration: Infinity` with one `action` makes
 * a persistent notice. Only the main window mounts a notice area, so notices raised in the
 * other windows are not displayed.
 */
export const notice = toast;

/** The plain notices that state holders raise; tests hand them a recorder instead. */
export interface Notices {
  success(text: string): void;
  info(text: string): void;
  /** The neutral notice. */
  message(text: string): void;
  warning(text: string): void;
  /** An error notice; the description is a second, smaller line. */
  error(text: string, description?: string): void;
}

export const notices: Notices = {
  success: (text) => toast.success(text),
  info: (text) => toast.info(text),
  message: (text) => toast(text),
  warning: (text) => toast.warning(text),
  error: (text, description) => toast.error(text, description === undefined ? undefined : { description }),
};

/** The usual reaction to a rejected call: an error notice with its error text. */
export function noticeError(e: unknown): void {
  toast.error(errorText(e));
}

export function NoticeArea() {
  const { resolved } = useColorScheme();
  // Above the apply bar and clear of the install button, so a notice never covers Apply.
  return <Toaster theme={resolved} position="bottom-center" offset={{ bottom: 72 }} closeButton />;
}
