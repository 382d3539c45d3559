import logo from "../assets/logo.svg";
import { NoticeArea } from "../shared/notices";
import "./main.css";

// The main window's frame. Its routes and views live in folders beside this file.
export function MainApp() {
  return (
    <div className="main-window">
      <header className="main-header">
        <img className="main-logo" src={logo} alt="" width={32} height={32} />
        <div className="main-title">Velmont Deck</div>
      </header>
      <main className="main-content" />
      <NoticeArea />
    </div>
  );
}
