// The main window's own suite apply, shared by the suite editor and the question the shell
// mounts (the palette window holds one of its own).

import { createSuiteApplyState } from "../../shared/suiteApply";

export const suiteApply = createSuiteApplyState();
