import { afterEach } from "vitest";
import { systemMedia } from "./fakeMedia";

afterEach(() => {
  delete window.__DECK__;
  document.documentElement.className = "";
  document.body.innerHTML = "";
  systemMedia.matches = false;
});
