#pragma once
// Shared by the login-hook tests: the log file, and scripted report replies of devcloud.

#include <string>

#include "tools/devcloud/testing/devcloud_fixture.h"

namespace qorgate::testing {

// The hook's log file under the test's local application-data folder.
std::string logFile();
// Creates the folder that holds the log (the hooks never create it).
void createLogFolder();
// The log's whole text; empty when there is none.
std::string readLog();
// How many lines of the log contain `text`.
int countLogLines(const std::string& text);

// Queues the answer of devcloud's next installation report: the JSON `pieces` (a JSON
// list of texts), sent `pauseMs` apart. True when devcloud took it.
bool queueReportReply(devcloud::testing::DevCloud& cloud, const std::string& pieces, int pauseMs = 0);

}  // namespace qorgate::testing
