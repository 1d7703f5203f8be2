#pragma once

#include "platform.h"

#include <QPointer>
#include <QString>
#include <QWebEngineView>
#include <QWidget>

namespace lendra {

// The desktop services, through Qt: folders from the XDG locations of the user, Qt's own dialogs.
class QtPlatform final : public Platform
{
  public:
    // Reads where the user's data folder is once, here: the program then points XDG_DATA_HOME
    // elsewhere for the window's engine (see run).
    QtPlatform();

    Result<std::filesystem::path> data_dir() const override;
    Result<std::filesystem::path> cache_dir() const override;
    Result<std::optional<std::filesystem::path>> choose_save_path(const std::string& name,
                                                                  const std::string& filter_name,
                                                                  const std::string& extension) const override;
    Result<std::optional<std::filesystem::path>> choose_open_path(const std::string& filter_name,
                                                                  const std::string& extension) const override;
    // Through Qt's print dialog and the engine's printing (printing.h).
    Result<bool> print_page(std::optional<PaperSize> paper) const override;
    // Through xdg-open, started without a shell, the link as its only argument; an opener still
    // running after a few seconds is left to run, and waited for off the caller's thread.
    Result<void> open_url(const std::string& url) const override;
    Result<void> copy_text(const std::string& text) const override;
    Result<std::filesystem::path> executable_path() const override;
    Result<ProcessOutput> run_tool(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                                   const std::string& input,
                                   std::optional<std::chrono::milliseconds> time_limit) const override;
    // Stops every companion tool still running and any started later: the program is quitting.
    void stop_tools() const { tools_.stop_all(); }

    // The window that dialogs are modal over; they still open, unowned, when it is gone.
    void set_window(QWidget* window) { window_ = window; }
    // The view whose page print_page prints.
    void set_view(QWebEngineView* view) { view_ = view; }

  private:
    QString data_home_;
    QPointer<QWidget> window_;
    mutable RunningPrograms tools_;
    QPointer<QWebEngineView> view_;
};

} // namespace lendra
