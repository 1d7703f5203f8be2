#pragma once

#include <QUrl>
#include <QWebEnginePage>

namespace lendra {

// Whether `url` is one of the program's own documents, served from memory by the asset server.
bool is_own_page(const QUrl& url);

// The web page of the window. It shows only the program's own documents: a navigation anywhere
// else, started by a script, a link, a form, a refresh or an embedded frame, is refused, and no
// other window is ever opened, so no foreign document can sit where the command bridge is
// offered. The pages' confirm() and alert() appear as the program's own French dialogs rather
// than the engine's English ones.
class Page final : public QWebEnginePage
{
  public:
    using QWebEnginePage::QWebEnginePage;

    static constexpr const char* confirm_title = "Quillby-Lendra · Confirmation";

  protected:
    // Also keeps the engine from handing `mailto:` and other links to the desktop by itself:
    // mail goes only through the open_mail command, off the window's thread.
    bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool is_main_frame) override;
    QWebEnginePage* createWindow(WebWindowType type) override;
    bool javaScriptConfirm(const QUrl& origin, const QString& message) override;
    void javaScriptAlert(const QUrl& origin, const QString& message) override;
};

} // namespace lendra
