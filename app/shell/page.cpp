#include "page.h"

#include "identity.h"

#include <QMessageBox>
#include <QPushButton>
#include <QWebEngineView>

namespace lendra {

bool Page::javaScriptConfirm(const QUrl&, const QString& message)
{
    QMessageBox box(QMessageBox::Question, confirm_title, message, QMessageBox::NoButton, QWebEngineView::forPage(this));
    QPushButton* yes = box.addButton("Confirmer", QMessageBox::AcceptRole);
    box.addButton("Annuler", QMessageBox::RejectRole);
    box.setDefaultButton(yes);
    box.exec();
    return box.clickedButton() == yes;
}

void Page::javaScriptAlert(const QUrl&, const QString& message)
{
    QMessageBox box(QMessageBox::Information, product_name, message, QMessageBox::NoButton, QWebEngineView::forPage(this));
    box.addButton("OK", QMessageBox::AcceptRole);
    box.exec();
}

} // namespace lendra
