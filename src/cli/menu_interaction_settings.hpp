#pragma once
// The console's interaction dialogue: score thresholds, the probability of commenting on others'
// comments, the comment check, the random gate and the private-message switch (sections
// `interaction` and `private_message`). One pass; the document is saved once at the end.

namespace mirawen::cli {

void configure_interaction_params();

}  // namespace mirawen::cli
