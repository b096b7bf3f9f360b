#pragma once
// Global switches for three kinds of public account actions, fixed when the program is built.

namespace mirawen::core {

inline constexpr bool ALLOW_PUBLIC_COMMENTS = true;
inline constexpr bool ALLOW_AT_MENTION_REPLIES = true;
inline constexpr bool ALLOW_VIDEO_LIKES = true;

// Public comment replies and comment likes.
constexpr bool public_commenting_enabled() { return ALLOW_PUBLIC_COMMENTS; }
// Replies to explicit @-mentions.
constexpr bool at_mention_replies_enabled() { return ALLOW_AT_MENTION_REPLIES; }
// Liking videos.
constexpr bool video_liking_enabled() { return ALLOW_VIDEO_LIKES; }

}  // namespace mirawen::core
