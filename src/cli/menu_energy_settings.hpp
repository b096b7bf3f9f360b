#pragma once
// The console's energy dialogue: the energy maximum (`interaction.max_energy`), saved at its end.

namespace mirawen::cli {

void configure_energy_params();

}  // namespace mirawen::cli
