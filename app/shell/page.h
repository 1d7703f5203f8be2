#pragma once

#include <QWebEnginePage>

namespace lendra {

// The web page of the window: the pages' confirm() and alert() appear as the program's own
// French dialogs rather than the engine's English ones.
class Page final : public QWebEnginePage
{
public:
    using QWebEnginePage::QWebEnginePage;

    static constexpr const char* confirm_title = "Quillby-Lendra · Confirmation";

protected:
    bool javaScriptConfirm(const QUrl& origin, const QString& message) override;
    void javaScriptAlert(const QUrl& origin, const QString& message) override;
};

} // namespace lendra
