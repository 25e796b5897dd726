#pragma once

namespace velmora {

/// The host app role: runs the application's event loop on the main thread until it quits.
int runVelmoraMacApplication(int argc, char** argv);

}  // namespace velmora
