#pragma once

#include "platform.h"
#include "store/result.h"

#include <QPointer>
#include <QWebEngineView>
#include <QWidget>

namespace lendra {

// Asks the user for a printer in Qt's print dialog, modal over `window`, and prints what `view`
// shows with the page's print style. False when the user cancelled the dialog. Waits until the
// page is printed or has failed, so it is for a worker thread; the dialog and the printing run
// on the window's thread, which keeps serving the page meanwhile. One print at a time: a second
// request while one runs fails at once.
// With a paper, the dialog proposes that page size with no margins, and the page is printed at
// its size, so that what the page lays out in millimetres lands where it says.
Result<bool> print_view(QPointer<QWebEngineView> view, QPointer<QWidget> window, std::optional<PaperSize> paper);

} // namespace lendra
