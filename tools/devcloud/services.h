#pragma once
// The services devcloud serves. Each lives in its own file and adds its routes to the
// server it is given; the service port carries every peer protocol, the control port
// only the test control.

#include <httplib.h>
#include <json/json.h>

#include "tools/devcloud/routes.h"

namespace devcloud {

// Cloud REST API: user, groups, files, transfers, event feed, histories.
void registerCloudRoutes(httplib::Server& server, Context& ctx);

// Installation report: PUT /logclient/v1/companies/<id>/client_installation.
void registerReportRoutes(httplib::Server& server, Context& ctx);

// Scripted answers of the installation report (POST/DELETE /control/report-replies on
// the control port), sent in pieces by a pre-routing handler of the service port.
void registerReportReplies(httplib::Server& service, httplib::Server& control, Context& ctx);

// The security-document service's document server, below the service port's base URL.
extern const char kSecurityDocServerPath[];  // "/securitydoc/docs"

// Security-document service below its own base URLs on the service port, and its
// control calls (/control/securitydoc...); state and golden key in `dataDir`. False, with
// *error, when its store cannot be opened. A portal session counts as the session of the
// user's account there.
bool registerSecurityDocRoutes(httplib::Server& service, httplib::Server& control, Context& ctx,
                               const std::string& dataDir, std::string* error);

// The web side the desktop client meets: start page, sign-in page, portal settings
// (and POST/DELETE /control/portal-settings on the control port).
void registerPortalRoutes(httplib::Server& service, httplib::Server& control, Context& ctx);

// Client-update package, its download and heartbeats (and /control/package on the
// control port).
void registerUpdateRoutes(httplib::Server& service, httplib::Server& control, Context& ctx);

// Pages that use the desktop client's page bridge: the main page and the bridge's test
// pages (bridge_pages.cpp).
void registerBridgePages(httplib::Server& service, Context& ctx);

// Test control (seed, faults, counters, tree, content, reports, events).
void registerControlRoutes(httplib::Server& server, Context& ctx);

// Applies a seed document (the body of POST /control/seed and the --seed file).
Reply applySeed(Context& ctx, const Json::Value& seed);

}  // namespace devcloud
