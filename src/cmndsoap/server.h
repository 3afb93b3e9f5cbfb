#pragma once

#include <memory>

#include "cmndsoap/action.h"
#include "common/hosted_service.h"
#include "common/http_server.h"
#include "config/config.h"

namespace velmaro::cmndsoap {

// Builds the gateway's route table (its store on cfg.StateFilePath()).
// `watch`, when given, is told of every action and must outlive the router.
common::Router NewRouter(const config::Config& cfg, CMNDWatch* watch = nullptr);

// The gateway as its owner runs it: "[cmnd-soap] Starting on <listen>" at
// Listen; its room state is saved with every change, so a stop has nothing
// left to save.
std::unique_ptr<common::HostedService> NewService(const config::Config& cfg);

}  // namespace velmaro::cmndsoap
