"""The engine configuration examples of README.md, as the engine tests run
them and the docs test checks them.

An example is the fenced block that follows a line `<!-- example: NAME -->`,
taken as it stands. The engine tests read each by its name from README.md
itself, so README cannot show one thing while the tests run another.
"""
import re

BLOCK = re.compile(r"^<!-- example: (\S+) -->\n```[^\n]*\n(.*?)^```$", re.M | re.S)
MARKER = re.compile(r"^<!-- example:.*$", re.M)

# Each example the engine tests run, and the README section (its "###"
# heading) that shows it.
SECTIONS = {
    "nagios-tarvoxa.cfg": "Nagios Core",
    "nagios-hosts.cfg": "Nagios Core",
    "icinga2-hosts.conf": "Icinga 2",
}


def examples(text):
    """{name: block text} of every example in `text`; a marker that no
    fenced block follows, or a name given twice, is an error."""
    found = {}
    for m in BLOCK.finditer(text):
        if m.group(1) in found:
            raise ValueError(f"README example {m.group(1)!r} appears twice")
        found[m.group(1)] = m.group(2)
    markers = MARKER.findall(text)
    if len(markers) != len(found):
        raise ValueError(f"README example markers without a fenced block after them: {markers}")
    return found


def example(readme_path, name):
    with open(readme_path, encoding="utf-8") as f:
        found = examples(f.read())
    if name not in found:
        raise AssertionError(f"{readme_path} shows no example {name!r}")
    return found[name]


def host_and_service(block):
    """The host and service names of a Nagios-style (host_name,
    service_description) or Icinga 2 (object Host "...") example."""
    host = re.search(r'^\s*host_name\s+(\S+)$|^object Host "([^"]+)"', block, re.M)
    service = re.search(r'^\s*service_description\s+(\S+)$|^object Service "([^"]+)"', block,
                        re.M)
    if not host or not service:
        raise AssertionError(f"the example names no host and service:\n{block}")
    return host.group(1) or host.group(2), service.group(1) or service.group(2)
