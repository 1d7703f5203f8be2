#include "printing.h"

#include <QApplication>
#include <QPrintDialog>
#include <QPrinter>
#include <QThread>
#include <QWebEnginePage>

#include <future>
#include <memory>

namespace lendra {
namespace {

constexpr const char* print_failed = "L’impression a échoué.";

// On the window's thread only: a print dialog is open or a page is being printed.
bool printing = false;

// One print, from the dialog to the engine's answer, owned by what runs it on the window's
// thread: the queued call that opens the dialog, then the connection that waits for the
// engine. The worker keeps only the future, so when the last owner goes without an answer (the
// view closed during the print, the program ending before the dialog opened) the worker still
// gets one and never waits for ever.
class PrintJob
{
  public:
    explicit PrintJob(std::promise<Result<bool>> outcome) : outcome_(std::move(outcome)) {}
    ~PrintJob() { settle(fail("L’impression a été interrompue.")); }
    PrintJob(const PrintJob&) = delete;
    PrintJob& operator=(const PrintJob&) = delete;

    void settle(Result<bool> outcome)
    {
        if (settled_)
            return;
        settled_ = true;
        if (owns_printing_)
            printing = false;
        outcome_.set_value(std::move(outcome));
    }

    // Runs the dialog and starts the print; the outcome comes later unless it is known at once.
    void start(const std::shared_ptr<PrintJob>& self, QWebEngineView* view, QWidget* window,
               std::optional<PaperSize> paper)
    {
        if (!view || !view->page())
            return settle(fail("Fenêtre de l’application introuvable."));
        if (printing)
            return settle(fail("Une impression est déjà en cours."));
        printing = true;
        owns_printing_ = true;

        printer_ = std::make_unique<QPrinter>(QPrinter::HighResolution);
        printer_->setDocName(view->page()->title());
        if (paper) {
            QPageSize size(QSizeF(paper->width_mm, paper->height_mm), QPageSize::Millimeter, QString(),
                           QPageSize::ExactMatch);
            printer_->setPageLayout(QPageLayout(size, QPageLayout::Portrait, QMarginsF(0, 0, 0, 0)));
            printer_->setFullPage(true);
        }
        QPrintDialog dialog(printer_.get(), window);
        dialog.setWindowTitle("Imprimer");
        dialog.setWindowModality(Qt::WindowModal);
        if (dialog.exec() != QDialog::Accepted)
            return settle(false);
        // The dialog's own event loop may have outlived the window.
        if (!view || !view->page())
            return settle(fail("Fenêtre de l’application introuvable."));

        // A PDF file is written by the engine itself, with its text kept as text; a printer gets
        // the page rendered through Qt's print support.
        if (printer_->outputFormat() == QPrinter::PdfFormat) {
            QString file = printer_->outputFileName();
            if (file.isEmpty())
                return settle(fail(print_failed));
            QWebEnginePage* page = view->page();
            connection_ = QObject::connect(
                page, &QWebEnginePage::pdfPrintingFinished, page, [self, file](const QString& path, bool ok) {
                    if (path == file)
                        self->finish(ok ? Result<bool>(true)
                                        : fail("Le PDF n’a pas pu être écrit dans « " + file.toStdString() + " »."));
                });
            watch_renderer(self, page);
            page->printToPdf(file, printer_->pageLayout(), printer_->pageRanges());
            return;
        }
        connection_ = QObject::connect(view, &QWebEngineView::printFinished, view,
                                       [self](bool ok) { self->finish(ok ? Result<bool>(true) : fail(print_failed)); });
        watch_renderer(self, view->page());
        view->print(printer_.get());
    }

  private:
    // A renderer that ends during the print never answers for it.
    void watch_renderer(const std::shared_ptr<PrintJob>& self, QWebEnginePage* page)
    {
        renderer_ = QObject::connect(page, &QWebEnginePage::renderProcessTerminated, page,
                                     [self] { self->finish(fail("L’impression a été interrompue.")); });
    }

    // Lets go of the connections, and with them of this job once the caller is done with it.
    void finish(Result<bool> outcome)
    {
        settle(std::move(outcome));
        QObject::disconnect(connection_);
        QObject::disconnect(renderer_);
    }

    std::promise<Result<bool>> outcome_;
    // The engine draws into the printer until it answers.
    std::unique_ptr<QPrinter> printer_;
    QMetaObject::Connection connection_;
    QMetaObject::Connection renderer_;
    bool settled_ = false;
    bool owns_printing_ = false;
};

} // namespace

Result<bool> print_view(QPointer<QWebEngineView> view, QPointer<QWidget> window, std::optional<PaperSize> paper)
{
    if (!qApp)
        return fail("Fenêtre de l’application introuvable.");
    if (QThread::currentThread() == qApp->thread())
        return fail("L’impression ne peut pas attendre sur le fil de la fenêtre.");
    std::promise<Result<bool>> promise;
    std::future<Result<bool>> outcome = promise.get_future();
    auto job = std::make_shared<PrintJob>(std::move(promise));
    QMetaObject::invokeMethod(
        qApp,
        [job = std::move(job), view, window, paper]() mutable { job->start(job, view.data(), window.data(), paper); },
        Qt::QueuedConnection);
    return outcome.get();
}

} // namespace lendra
