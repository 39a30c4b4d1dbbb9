#pragma once
// The skills handlers, shared between the files of the skills endpoints.
#include <boost/asio/awaitable.hpp>

#include "infra/json/json.h"
#include "server/http/message.h"
#include "server/services/shared.h"

namespace vq_server::api::skills {

using boost::asio::awaitable;

// Listings and the market (skills.cpp).
awaitable<http::Response> user_skills(http::Request& req, const ProjectPathState& state);
awaitable<http::Response> project_skills(http::Request& req, const ProjectPathState& state);
awaitable<http::Response> local_project_skills(http::Request& req, const ProjectPathState& state);
awaitable<http::Response> market_skills(http::Request& req, const ProjectPathState& state);
awaitable<http::Response> publish_skill(http::Request& req, const ProjectPathState& state);
awaitable<http::Response> unpublish_skill(http::Request& req, const ProjectPathState& state);
awaitable<http::Response> pull_market_skill(http::Request& req, const ProjectPathState& state);

// Changes to a project's skills and the store side of them (skills_install.cpp).
awaitable<http::Response> enable_skill(http::Request& req, const ProjectPathState& state);
awaitable<http::Response> sync_skill(http::Request& req, const ProjectPathState& state);
awaitable<http::Response> disable_skill(http::Request& req, const ProjectPathState& state);
awaitable<http::Response> remote_sync(http::Request& req, const ProjectPathState& state);
awaitable<http::Response> remote_download(http::Request& req, const ProjectPathState& state);

// Store operations that this server does not carry (skills.cpp).
awaitable<http::Response> skill_detail(http::Request& req, const ProjectPathState& state);
awaitable<http::Response> edit_skill(http::Request& req, const ProjectPathState& state);
awaitable<http::Response> delete_skill(http::Request& req, const ProjectPathState& state);
awaitable<http::Response> purge_skill(http::Request& req, const ProjectPathState& state);
awaitable<http::Response> star_skill(http::Request& req, const ProjectPathState& state);
awaitable<http::Response> unstar_skill(http::Request& req, const ProjectPathState& state);
awaitable<http::Response> skill_versions(http::Request& req, const ProjectPathState& state);
awaitable<http::Response> skill_tags(http::Request& req, const ProjectPathState& state);
awaitable<http::Response> set_skill_tags(http::Request& req, const ProjectPathState& state);

// 200 with the JSON value.
http::Response json_answer(const vq_infra::json::Json& value);

// Runs `job` (giving an http::Response) on the blocking pool; a job that
// throws is answered 500 with its text.
template <class Job>
awaitable<http::Response> answer_on_blocking(Job job);

}  // namespace vq_server::api::skills

#include "infra/async/blocking.h"
#include "server/api/skills_support.h"

namespace vq_server::api::skills {

template <class Job>
awaitable<http::Response> answer_on_blocking(Job job) {
  try {
    auto task = vq_infra::blocking(std::move(job));
    co_return co_await std::move(task);
  } catch (const std::exception& e) {
    co_return error_response(500, e.what());
  }
}

}  // namespace vq_server::api::skills
