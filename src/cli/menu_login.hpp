#pragma once
// The login menu (main-menu key 3): the state of the saved site login (usable, present but not
// usable, missing), QR-code login, clearing the login and a status report.

namespace mirawen::cli {

void show_login_menu();

}  // namespace mirawen::cli
