#pragma once

#include <QByteArray>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>

#include <string>

namespace lendra::testing {

// One run of the camera tool as the application makes it: mode word, request on standard input (then
// closed unless told otherwise), answer read from standard output.
struct ToolRun
{
    QByteArray out;
    QByteArray err;
    int status = -1;
    bool ended = false;
};

inline ToolRun run_tool(const QStringList& arguments, const QByteArray& request,
                        const QProcessEnvironment& environment = QProcessEnvironment::systemEnvironment(),
                        int wait_ms = 60000)
{
    QProcess tool;
    tool.setProcessEnvironment(environment);
    tool.start(QStringLiteral(LENDRA_CAMERA_TOOL), arguments);
    ToolRun run;
    if (!tool.waitForStarted())
        return run;
    tool.write(request);
    tool.closeWriteChannel();
    run.ended = tool.waitForFinished(wait_ms);
    if (!run.ended) {
        tool.kill();
        tool.waitForFinished();
    }
    run.out = tool.readAllStandardOutput();
    run.err = tool.readAllStandardError();
    run.status = tool.exitStatus() == QProcess::NormalExit ? tool.exitCode() : -1;
    return run;
}

} // namespace lendra::testing
