import "./theme/tokens.css";
import "./theme/base.css";
import { start } from "./startup";

void start();
