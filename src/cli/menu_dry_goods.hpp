#pragma once
// The console's highlights menu (section `dry_goods`): the archive switch and its lowest score.
// Every change is saved at once.

namespace mirawen::cli {

void _configure_dry_goods_settings();

}  // namespace mirawen::cli
