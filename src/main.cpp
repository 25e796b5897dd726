#include <string_view>
#include <vector>

#include "host/MacHostApp.hpp"
#include "shared/DeploymentSettings.hpp"
#include "shared/ProbeOptions.hpp"
#include "worker/CaptureSession.hpp"

int main(int argc, char** argv) {
    std::vector<std::string_view> arguments(argv + 1, argv + argc);
    // Both roles settle where the sound goes once, before any thread starts; the worker finds
    // its host's choice in its environment.
    velmora::useDeploymentSettings(
        velmora::resolveDeploymentSettings(velmora::processSettingsSources()));
    if (velmora::processRole(arguments) == velmora::ProcessRole::worker) {
        velmora::runCapture(velmora::ProbeOptions::forWorker());
    }
    return velmora::runVelmoraMacApplication(argc, argv);
}
