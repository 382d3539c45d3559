import { cleanup } from "@testing-library/react";
import { afterEach } from "vitest";
import { systemMedia } from "./fakeMedia";

afterEach(() => {
  cleanup();
  delete window.__DECK__;
  document.documentElement.className = "";
  document.body.innerHTML = "";
  systemMedia.matches = false;
});

// What Radix's select asks of the page that jsdom lacks.
Element.prototype.hasPointerCapture ??= () => false;
Element.prototype.releasePointerCapture ??= () => {};
Element.prototype.scrollIntoView ??= () => {};
