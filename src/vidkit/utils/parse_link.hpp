#pragma once
// Any link to the site, or a short name such as a BV id, turned into the handle of its area and its
// kind.

#include "utils/awaitable.hpp"
#include "vidkit/credential.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace mirawen::vidkit {
namespace article { class Article; class ArticleList; }
namespace live { class LiveRoom; }
namespace video { class Video; }
namespace interactive_video { class InteractiveVideo; }
namespace bangumi { class Bangumi; class Episode; }
namespace favorite_list { class FavoriteList; }
namespace cheese { class CheeseVideo; }
namespace audio { class Audio; class AudioList; }
namespace user { class User; }
namespace channel_series { class ChannelSeries; }
namespace dynamic { class Dynamic; }
namespace black_room { class BlackRoom; }
namespace game { class Game; }
namespace topic { class Topic; }
namespace manga { class Manga; }
namespace note { class Note; }
namespace opus { class Opus; }
namespace garb { class DLC; }

enum class ResourceType {
  VIDEO, INTERACTIVE_VIDEO, BANGUMI, EPISODE, FAVORITE_LIST, CHEESE_VIDEO, AUDIO, AUDIO_LIST, ARTICLE, USER,
  LIVE, CHANNEL_SERIES, ARTICLE_LIST, DYNAMIC, BLACK_ROOM, GAME, TOPIC, MANGA, NOTE, OPUS, DLC, FAILED
};
std::string_view value(ResourceType type);  // "video", "interactive_video", ..., "failed"

// The handle of a parsed link; monostate stands for the -1 of a FAILED result.
using LinkHandle = std::variant<std::monostate, std::shared_ptr<video::Video>,
                                std::shared_ptr<interactive_video::InteractiveVideo>, std::shared_ptr<bangumi::Bangumi>,
                                std::shared_ptr<bangumi::Episode>, std::shared_ptr<favorite_list::FavoriteList>,
                                std::shared_ptr<cheese::CheeseVideo>, std::shared_ptr<audio::Audio>,
                                std::shared_ptr<audio::AudioList>, std::shared_ptr<article::Article>,
                                std::shared_ptr<user::User>, std::shared_ptr<live::LiveRoom>,
                                std::shared_ptr<channel_series::ChannelSeries>, std::shared_ptr<article::ArticleList>,
                                std::shared_ptr<dynamic::Dynamic>, std::shared_ptr<black_room::BlackRoom>,
                                std::shared_ptr<game::Game>, std::shared_ptr<topic::Topic>,
                                std::shared_ptr<manga::Manga>, std::shared_ptr<note::Note>,
                                std::shared_ptr<opus::Opus>, std::shared_ptr<garb::DLC>>;

struct ParsedLink {
  LinkHandle handle;
  ResourceType type = ResourceType::FAILED;
};

// Links longer than this are not parsed (FAILED).
inline constexpr std::size_t kMaxLinkBytes = 8u * 1024;

// The handle and kind of `url`, built with `credential`; FAILED when nothing matches. A number that
// a matched rule reads and that is not a whole 64-bit number raises ArgsException; requests made
// on the way propagate their errors.
awaitable<ParsedLink> parse_link(std::string url, Credential credential = {});

// The short names (AV, BV, ML, UID, CV, AU, AM, RL, any case); nullopt when `name` is none.
awaitable<std::optional<ParsedLink>> check_short_name(std::string name, Credential credential);

// An interactive video, the target of the video's redirect address, or the video itself.
awaitable<ParsedLink> auto_convert_video(std::shared_ptr<video::Video> video, Credential credential = {});

}  // namespace mirawen::vidkit
