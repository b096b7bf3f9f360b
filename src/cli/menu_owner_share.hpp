#pragma once
// The console's owner-share menu, reached from the private-message menu: the settings of sharing
// learned videos with the owner by private message, and the recent shares of OwnerShareService.

namespace mirawen::cli {

// Loops until 0 (back to the private-message menu).
void configure_owner_share();

}  // namespace mirawen::cli
