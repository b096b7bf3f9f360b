#pragma once
// The console's coin menu: the coin limits of section `interaction`. Every choice is saved at once;
// leaving reloads the console's variables from the document.

namespace mirawen::cli {

void show_coin_settings_menu();

}  // namespace mirawen::cli
