// What a paired device may do, set at the desk: the setDeviceRole command
// stores a device's role in the preferences (full, or a viewer that may or
// may not watch panes) and ends the device's open sockets, so its windows
// come back under the new role.
#pragma once

#include <string_view>

namespace quillmoor::server {

class ControlHub;

// Whether a device id is 1 to 128 ASCII letters, digits, "-", "_", "." or ":".
bool ValidDeviceID(std::string_view id);

void InstallDeviceRoleCommands(ControlHub& hub);

}  // namespace quillmoor::server
