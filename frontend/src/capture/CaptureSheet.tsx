// The capture window's sheet. This is the frame it renders into; the sheet's
// typing and saving arrive with its own work.

export function CaptureSheet() {
  return (
    <main className="capture-window">
      <header className="capture-window__header">
        <span className="capture-window__mark" aria-hidden="true">
          Or
        </span>
        <h1>快速随记</h1>
      </header>
      <p className="capture-window__caption">CAPTURE / 01</p>
    </main>
  );
}
