/*
 * Gives the hook tests a view of the log on disk and scripts the server's next report replies over
 * HTTP. The log helpers share one path, worked out again at each call, and read the file afresh,
 * so a count shows the log as it is at that moment.
 */
#include "qorgate/tests/gate_test_support.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/folders/folders.h"

namespace qorgate::testing {

std::string logFile() { return qor::specialFolder(qor::SpecialFolder::LocalAppData) + "/qorwork/qorgate.log"; }

void createLogFolder() {
    std::filesystem::create_directories(qor::specialFolder(qor::SpecialFolder::LocalAppData) + "/qorwork");
}

std::string readLog() {
    std::ifstream in(logFile());
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

int countLogLines(const std::string& text) {
    std::istringstream log(readLog());
    int count = 0;
    for (std::string line; std::getline(log, line);) {
        if (line.find(text) != std::string::npos) ++count;
    }
    return count;
}

// `pieces` is pasted into the body unescaped, so it must already be valid JSON, brackets and
// quotes included.
bool queueReportReply(devcloud::testing::DevCloud& cloud, const std::string& pieces, int pauseMs) {
    devcloud::testing::HttpRequest req;
    req.method = "POST";
    req.url = cloud.controlUrl() + "/control/report-replies";
    req.body = "{\"pieces\": " + pieces + ", \"pauseMs\": " + std::to_string(pauseMs) + "}";
    req.headers = {"Content-Type: application/json"};
    return devcloud::testing::httpRequest(req).status == 200;
}

}  // namespace qorgate::testing
