#pragma once
// The console's private-message menu (main-menu key 7): checking and sending, the check interval
// and batch size, active chats (switch, quiet hours, whitelist), the policy of the private-message
// agent, and the way to the message log and to owner sharing (menu_owner_share.hpp).

namespace mirawen::cli {

// Loops until 0; every change is saved at once.
void show_private_message_menu();

// The last 10 records of private_message_log.json, oldest first.
void show_private_message_log();

}  // namespace mirawen::cli
