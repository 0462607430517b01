#!/usr/bin/env python3
"""Writes the two documents compiled into the agent access server: routes.json (the routes of the
web app's internal API that the passthrough tool may reach) and fingerprints.json (the response
shapes the preflight probes expect). The build embeds the JSON files; run this script after changing
a table below, and commit its output with it.

    python3 gen_documents.py           write routes.json and fingerprints.json beside this script
    python3 gen_documents.py --check   exit 1 when the files beside this script are not current
"""

import hashlib
import json
import pathlib
import sys

HERE = pathlib.Path(__file__).resolve().parent
GENERATOR = "app/src/mcp/routes/data/gen_documents.py"
BASE_PATH = "/sections/data/api"
EXCLUDED_PREFIXES = ["/admin", "/guest-proxy"]

# One route a line, in manifest order: template, then each method with its effect
# (r read, w write, g read_but_grants), then the capability after "|".
ROUTES = """
/activation-engine                                             POST w | other
/alphafold/results                                             GET r | other
/alphafold                                                     GET r, POST w | other
/analysis/environments/{id}                                    DELETE w, GET r, PATCH w | environments
/analysis/environments/{id}/statistics                         GET r | environments
/analysis/environments/{id}/version/{version}                  GET r | environments
/analysis/environments/{id}/version                            GET r, POST w | environments
/analysis/environments/prepare-new-version                     POST w | environments
/analysis/environments                                         GET r, POST w | environments
/analysis/environments/runtime_versions                        GET r | environments
/analysis/environments/techniques                              GET r | environments
/analysis/environments/version/{id}                            GET r | environments
/analysis/environments/versions                                GET r | environments
/analysis/job-templates/{id}                                   DELETE w, GET r, PATCH w | templates
/analysis/job-templates/{id}/statistics                        GET r | templates
/analysis/job-templates/{id}/versions/{version}                GET r | templates
/analysis/job-templates/{id}/versions                          GET r | templates
/analysis/job-templates/prepare-new-version                    POST w | templates
/analysis/job-templates                                        GET r, POST w | templates
/analysis/jobs/{id}/cancel                                     POST w | jobs
/analysis/jobs/{id}/logs                                       GET r | jobs
/analysis/jobs/{id}/output-files                               GET r | jobs
/analysis/jobs/{id}                                            DELETE w, GET r, PATCH w | jobs
/analysis/jobs/filters                                         GET r | jobs
/analysis/jobs/keywords                                        GET r | jobs
/analysis/jobs/recent                                          GET r | jobs
/analysis/jobs                                                 GET r, POST w | jobs
/analysis/jobs/search                                          GET r | jobs
/analysis/overview/filters                                     GET r | jobs
/analysis/overview                                             GET r, POST w | jobs
/analysis/sessions/{id}/{action}                               POST w | sessions
/analysis/sessions/{id}/create_environment                     POST w | sessions
/analysis/sessions/{id}/create_environment_version             POST w | sessions
/analysis/sessions/{id}                                        DELETE w, GET r, PATCH w | sessions
/analysis/sessions/configurations                              GET r | sessions
/analysis/sessions/filters                                     GET r | sessions
/analysis/sessions                                             GET r, POST w | sessions
/analysis/sessions/search                                      POST w | sessions
/bucket-data/archive/delete/confirmation                       POST w | files
/bucket-data/archive/delete                                    GET w | files
/bucket-data/archive                                           GET r | files
/bucket-data/archive/schedule                                  POST w | files
/bucket-data/copy                                              POST w | files
/bucket-data/create-folder                                     GET w | files
/bucket-data/file-duplicate-check-batch                        POST w | files
/bucket-data/files                                             GET r | files
/bucket-data/folder-size                                       GET r | files
/bucket-data/folder-storage-info                               GET r | files
/bucket-data/hdf5/{fileName}                                   GET g | files
/bucket-data/hdf5                                              DELETE w | files
/bucket-data/multipart/abort                                   POST w | files
/bucket-data/multipart/complete                                POST w | files
/bucket-data/multipart/init                                    POST w | files
/bucket-data/object-version                                    GET r | files
/bucket-data/presigned-url                                     GET g | files
/bucket-data/restore                                           GET w | files
/bucket-data/storage-class                                     POST w | files
/bucket-data/template/experiment                               GET r | files
/bucket-data/template/project                                  GET r | files
/bucket-data/unpack                                            POST w | files
/bucket-data/unpack/schedule                                   POST w | files
/bucket-data/versions/restore                                  GET w | files
/bucket-data/versions                                          POST w | files
/quaydeck/{laboratoryId}/activeExperiment                      GET r, POST w | other
/quaydeck/{laboratoryId}                                       GET r | other
/quaydeck/experiment/{experimentId}/finalize                   PUT w | other
/quaydeck/experiment/{experimentId}/pause                      GET r, PUT w | other
/dashboard/badges                                              GET r | other
/dashboard/collaborators                                       GET r | other
/dashboard/environments                                        GET r | other
/dashboard/jobs                                                GET r | other
/dashboard/sessions                                            GET r | other
/dashboard/tasks                                               GET r | other
/data-sources                                                  GET r | projects
/velquin-data/content                                          GET g | projects
/velquin-data/experiments                                      GET r | projects
/facilities                                                    GET r, POST w, PUT w | other
/file/{laboratoryId}                                           GET r | other
/hubs                                                          DELETE w, GET r, POST w, PUT w | other
/invitations/{invitationId}/approve                            GET w | other
/invitations/{invitationId}/decline                            GET w | other
/invitations/{invitationId}/respond                            POST w | other
/invitations/{invitationId}                                    DELETE w, GET g | other
/invitations/environment/{environmentId}/assignees             DELETE w, GET r, POST w, PUT w | other
/invitations/experiment/{experimentId}/assignees               DELETE w, GET r, POST w, PUT w | other
/invitations/job/{jobId}/assignees                             GET g, PUT w | other
/invitations/job-template/{job-templateId}/assignees           DELETE w, GET r, POST w, PUT w | other
/invitations/laboratory/{laboratoryId}/assignees               DELETE w, GET g, POST w, PUT w | other
/invitations/project/{projectId}/assignees                     DELETE w, GET g, POST w, PUT w | other
/job-context/{jobId}/comments/{commentId}                      DELETE w, PATCH w, PUT w | jobs
/job-context/{jobId}/comments                                  GET r, POST w | jobs
/job-context/{jobId}/mentionable-users                         GET r | jobs
/job-context/{jobId}                                           GET r | jobs
/laboratories/{laboratoryId}/license                           DELETE w, GET r, PUT w | orientation
/laboratories/{laboratoryId}/removal-requests                  GET r, POST w | orientation
/laboratories/{laboratoryId}                                   GET r | orientation
/laboratories/{laboratoryId}/templateslots/{templateSlotsId}   DELETE w | orientation
/laboratories/{laboratoryId}/templateslots                     GET r, PUT w | orientation
/laboratories                                                  GET r, POST w, PUT w | orientation
/licenses/{licenseId}/is-active                                GET r | other
/licenses/{licenseId}/laboratory                               GET r | other
/licenses/{licenseId}/limits/collaborators                     GET r | other
/licenses/{licenseId}/quote-credits                            GET r | other
/licenses/{licenseId}                                          GET r, PUT w | other
/licenses/check                                                GET r | other
/licenses/hot-storage-cap-reached                              GET r | other
/licenses/prices/{versionId}                                   GET r | other
/licenses/quote-credits/{creditsId}/purchase                   POST w | other
/licenses/quote-credits/{creditsId}                            GET r, PUT w | other
/licenses/quote-credits                                        POST w | other
/licenses                                                      GET r | other
/logbook/{scope}/{resourceId}/entries/{entryId}                DELETE w, PUT w | other
/logbook/{scope}/{resourceId}/entries                          GET r, POST w | other
/logbook/{scope}/{resourceId}/mentionable-users                GET r | other
/metrics/{path...}                                             GET r | other
/mixpanel                                                      POST w | other
/my-experiments/{experimentId}                                 DELETE w, GET r | projects
/my-experiments/{experimentId}/sponsor-license                 GET r | projects
/my-experiments                                                GET r, POST w, PUT w | projects
/onboarding                                                    GET r | other
/permissions/check                                             GET r | other
/project-data/content                                          GET r | other
/projects/{projectId}/license                                  PATCH w | projects
/projects/{projectId}                                          GET r | projects
/projects                                                      GET r, POST w, PUT w | projects
/removal-requests/{requestId}/{action}                         GET w | other
/session-context/{sessionId}/mentionable-users                 GET r | other
/session-context/{sessionId}                                   GET r | other
/session-context/{sessionId}/runs/{runId}/comments/{commentId} DELETE w, PATCH w, PUT w | other
/session-context/{sessionId}/runs/{runId}/comments             GET r, POST w | other
/session-context/{sessionId}/runs/{runId}/output-files         GET r | other
/session-context/{sessionId}/runs/{runId}                      PATCH w | other
/share-links/{id}/activate                                     POST w | other
/share-links/{id}                                              DELETE w, GET g, PATCH w | other
/share-links                                                   GET g, POST w | other
/statistics/signin                                             GET r | other
/tokens/{laboratoryId}                                         DELETE w, GET g, POST w | other
/users/current                                                 GET r | orientation
/users/details                                                 GET r | orientation
/users/email/{emailAddress}                                    GET r | orientation
/users/environment/{environmentId}/assignees                   DELETE w, GET r, PUT w | orientation
/users/experiment/{experimentId}/assignees                     DELETE w, GET r, PUT w | orientation
/users/experiment/{experimentId}                               GET r | orientation
/users/job-template/{jobTemplateId}/assignees                  DELETE w, GET r, PUT w | orientation
/users/laboratory/{laboratoryId}/assignees                     DELETE w, GET r, PUT w | orientation
/users/laboratory/{laboratoryId}                               GET r | orientation
/users/laboratory                                              GET r | orientation
/users/onboarding                                              GET r, PATCH w | orientation
/users/profile                                                 PATCH w | orientation
/users/project/{projectId}/assignees                           DELETE w, GET r, PUT w | orientation
/users/project/{projectId}                                     GET r | orientation
/users/roles                                                   GET r | orientation
/users/search                                                  GET r | orientation
/vm/job/{templateSlotNumber}                                   POST w | other
"""

EFFECTS = {"r": "read", "w": "write", "g": "read_but_grants"}
CAPABILITIES = {"other", "files", "orientation", "jobs", "environments", "projects", "sessions", "templates"}

# The response shapes, in document order. `confirmed` shapes were read from production answers; the
# others come from the web app's source and are advisory.
PROBES = [
    {"capability": "orientation", "path": "/users/current", "shape": "object", "confirmed": True,
     "envelope": [("email", "string")]},
    {"capability": "orientation", "path": "/laboratories", "shape": "array", "confirmed": False},
    {"capability": "projects", "path": "/my-experiments", "shape": "object", "confirmed": True,
     "envelope": [("experiments", "array")], "element": [("experiments/0/component", "string")]},
    {"capability": "projects", "path": "/projects", "shape": "array", "confirmed": False},
    {"capability": "projects", "path": "/data-sources", "shape": "array", "confirmed": True},
    {"capability": "environments", "path": "/analysis/environments", "shape": "envelope", "confirmed": True,
     "envelope": [("total", "number"), ("items", "array")], "element": [("items/0/name", "string")],
     "params": {"currentPage": "1", "pageSize": "5", "view": "all"}},
    {"capability": "templates", "path": "/analysis/job-templates", "shape": "envelope", "confirmed": True,
     "envelope": [("total", "number"), ("items", "array")], "element": [("items/0/name", "string")],
     "params": {"currentPage": "1", "pageSize": "5", "view": "all"}},
    {"capability": "jobs", "path": "/analysis/jobs", "shape": "envelope", "confirmed": True,
     "envelope": [("total", "number"), ("items", "array")], "element": [("items/0/id", "string")],
     "params": {"currentPage": "1", "pageSize": "5"}},
    {"capability": "jobs", "path": "/analysis/overview", "shape": "envelope", "confirmed": True,
     "envelope": [("total", "number")], "params": {"currentPage": "1", "pageSize": "5"}},
    {"capability": "sessions", "path": "/analysis/sessions", "shape": "envelope", "confirmed": True,
     "envelope": [("total", "number")], "params": {"currentPage": "1", "pageSize": "5"}},
]

COMMENT = [
    "Response shapes of the internal-API routes the agent tools depend on, checked after every sign-in.",
    "A field is asserted only when its absence would make a tool give a wrong answer rather than an error.",
    "shape: object, envelope (an object whose items is an array) or array; envelope checks start at the top",
    "of the answer, element checks reach the first element of its collection through the segment 0.",
    "confirmed: the shape was read from a real production answer. An unconfirmed shape is advisory: a",
    "changed answer there does not degrade its capability, a gone route still does.",
    f"Generated by {GENERATOR}.",
]


def source_file(template):
    """The web app's route handler file for a template: placeholders become bracketed folders."""
    parts = []
    for segment in template.strip("/").split("/"):
        if segment.startswith("{") and segment.endswith("...}"):
            parts.append("[..." + segment[1:-4] + "]")
        elif segment.startswith("{") and segment.endswith("}"):
            parts.append("[" + segment[1:-1] + "]")
        else:
            parts.append(segment)
    return "app" + BASE_PATH + "/" + "/".join(parts) + "/route.ts"


def route_records():
    routes = []
    for line in ROUTES.strip().splitlines():
        head, capability = (part.strip() for part in line.split("|"))
        path, methods_text = head.split(None, 1)
        if capability not in CAPABILITIES:
            raise SystemExit(f"{path}: unknown capability {capability}")
        effects = {}
        for item in methods_text.split(","):
            method, effect = item.split()
            if method in effects:
                raise SystemExit(f"{path}: {method} given twice")
            effects[method] = EFFECTS[effect]
        methods = sorted(effects)
        routes.append({
            "path": path,
            "methods": methods,
            "capability": capability,
            "effects": {method: effects[method] for method in methods},
            "source": source_file(path),
        })
    paths = [route["path"] for route in routes]
    if len(set(paths)) != len(paths):
        raise SystemExit("a route path is given twice")
    return routes


def routes_document():
    # The revision stands for the route table it was generated from.
    table = ROUTES.strip().encode()
    return {
        "webapp_sha": hashlib.sha1(table).hexdigest(),
        "base_path": BASE_PATH,
        "generated_by": GENERATOR,
        "excluded_prefixes": EXCLUDED_PREFIXES,
        "routes": route_records(),
    }


def fingerprints_document():
    route_paths = {route["path"] for route in route_records()}
    probes = []
    for probe in PROBES:
        if probe["path"] not in route_paths:
            raise SystemExit(f"probe {probe['path']} is not a route of the manifest")
        record = {
            "capability": probe["capability"],
            "path": probe["path"],
            "shape": probe["shape"],
            "confirmed": probe["confirmed"],
        }
        for key in ("envelope", "element"):
            if probe.get(key):
                record[key] = [{"at": at, "kind": kind} for at, kind in probe[key]]
        if probe.get("params"):
            record["params"] = dict(sorted(probe["params"].items()))
        record["note"] = ("Shape read from a production answer." if probe["confirmed"]
                          else "Shape taken from the web app's source; not yet seen in production.")
        probes.append(record)
    return {"_comment": COMMENT, "probes": probes}


def text_of(document):
    return json.dumps(document, indent=2, ensure_ascii=False) + "\n"


def main(argv):
    outputs = {
        HERE / "routes.json": text_of(routes_document()),
        HERE / "fingerprints.json": text_of(fingerprints_document()),
    }
    if argv[1:] == ["--check"]:
        stale = [path.name for path, text in outputs.items()
                 if not path.exists() or path.read_text(encoding="utf-8") != text]
        if stale:
            print("not current, run gen_documents.py: " + ", ".join(stale), file=sys.stderr)
            return 1
        return 0
    if argv[1:]:
        print(__doc__, file=sys.stderr)
        return 2
    for path, text in outputs.items():
        path.write_text(text, encoding="utf-8")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
