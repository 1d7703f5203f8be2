/*
 * Keeps the window's page on the program's own documents and shows the pages' script dialogs as
 * French message boxes. Navigation succeeds only for addresses `is_own_page` accepts, and no new
 * window is ever created.
 */
#include "page.h"

#include "asset_server.h"
#include "identity.h"

#include <QMessageBox>
#include <QPushButton>
#include <QWebEngineView>

namespace lendra {

bool is_own_page(const QUrl& url)
{
    // Port -1 means the address names no port, so one with an explicit port or user info is
    // refused even when scheme and host match.
    return url.scheme() == asset_scheme && url.host() == asset_host && url.port() == -1 && url.userInfo().isEmpty();
}

bool Page::acceptNavigationRequest(const QUrl& url, NavigationType, bool)
{
    return is_own_page(url);
}

QWebEnginePage* Page::createWindow(WebWindowType)
{
    // Returning null opens nothing for window.open or a link targeting a new window.
    return nullptr;
}

bool Page::javaScriptConfirm(const QUrl&, const QString& message)
{
    QMessageBox box(QMessageBox::Question, confirm_title, message, QMessageBox::NoButton,
                    QWebEngineView::forPage(this));
    QPushButton* yes = box.addButton("Confirmer", QMessageBox::AcceptRole);
    box.addButton("Annuler", QMessageBox::RejectRole);
    box.setDefaultButton(yes);
    box.exec();
    // Closing the box any way other than pressing "Confirmer" makes confirm() return false.
    return box.clickedButton() == yes;
}

void Page::javaScriptAlert(const QUrl&, const QString& message)
{
    QMessageBox box(QMessageBox::Information, product_name, message, QMessageBox::NoButton,
                    QWebEngineView::forPage(this));
    box.addButton("OK", QMessageBox::AcceptRole);
    box.exec();
}

} // namespace lendra
