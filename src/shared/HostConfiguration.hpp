#pragma once

#include <set>
#include <string>
#include <string_view>

#include "shared/InfoDictionary.hpp"

/// Fixed endpoints, version texts and room-code helpers shared by both roles.
/// Everything here is callable from any thread; the endpoints are the process's settings, fixed
/// once at start.
namespace VelmoraHost {

/// The relay the worker streams to: the deployment's relay, from the settings
/// (`velmora::deploymentSettings()`), the built-in one when nothing else is set.
const std::string& productionRelayURL();
/// The desktop app's download page (https, path "/velmora/", fragment "mac").
const std::string& downloadPageURL();
/// Deep link to the audio-capture privacy settings.
const std::string& audioCaptureSettingsURL();
/// Exactly one element: the web app's origin, also the join page's origin (from the settings).
std::set<std::string> bridgeAllowedOrigins();

/// "CFBundleShortVersionString" when present and text, otherwise "dev".
std::string version(const velmora::InfoDictionary& info = velmora::mainBundleInfo());
/// "CFBundleVersion" when present and text, otherwise "0".
std::string build(const velmora::InfoDictionary& info = velmora::mainBundleInfo());

/// Upper-cases (locale-independent, full mapping), keeps ASCII letters and digits, first 6.
std::string cleanRoomCode(std::string_view text);
/// "ABC-123" for a clean 6-character code, otherwise the cleaned text.
std::string displayRoomCode(std::string_view text);
/// The web join page for the production relay, the app-scheme link for any other relay.
std::string inviteURL(std::string_view roomCode, std::string_view relay);

}  // namespace VelmoraHost
