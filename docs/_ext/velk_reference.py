"""The API reference, generated from the type stubs (src/python/api/velk.pyi) at every build.

The stubs give the callables, their parameters with types and defaults, their results and their
short docstrings; docs/api_details.py adds, per callable, what a reader needs beyond that (what
each parameter means, the result, the errors, an example). A callable that the stubs gain shows up
at the next build with what the stubs say of it; details that name a parameter the stubs do not
have, or miss one they have, are warnings (errors under sphinx-build -W).

Directives: ``.. velk-api::`` renders the whole module; ``.. velk-examples::`` the gallery of
examples/*.py, so that a new example shows up there too.
"""

import ast
import dataclasses
import importlib.util
import pathlib
import re

from docutils import nodes
from docutils.statemachine import StringList
from sphinx.util import logging
from sphinx.util.docutils import SphinxDirective
from sphinx.util.nodes import nested_parse_with_titles

ROOT = pathlib.Path(__file__).resolve().parents[2]
STUBS = ROOT / "src" / "python" / "api" / "velk.pyi"
DETAILS = ROOT / "docs" / "api_details.py"
EXAMPLES = ROOT / "examples"

logger = logging.getLogger(__name__)


@dataclasses.dataclass
class Parameter:
    name: str
    annotation: str
    default: str | None


@dataclasses.dataclass
class Callable:
    qualname: str  # "get_lagrange_points" or "LegendreBasis.evaluate_at"
    parameters: list[Parameter]
    returns: str
    docstring: str
    kind: str = "method"  # of a class member: "method", "classmethod" or "property"


@dataclasses.dataclass
class Class:
    name: str
    docstring: str
    constructor: Callable | None
    methods: list[Callable]
    final: bool


@dataclasses.dataclass
class Data:
    name: str
    annotation: str
    docstring: str


@dataclasses.dataclass
class Module:
    docstring: str
    members: list  # Callable, Class and Data in the stubs' order


class _Aliases(ast.NodeTransformer):
    """Replaces the stubs' private type aliases (_UInt, ...) by what they stand for."""

    def __init__(self, aliases):
        self.aliases = aliases

    def visit_Name(self, node):
        if node.id in self.aliases:
            return self.visit(ast.parse(self.aliases[node.id], mode="eval").body)
        return node


def _aliases(tree):
    """The private aliases `_Name: TypeAlias = ...` and type variables `_Name = TypeVar(...)`, the
    first definition of each (the one for the newest Python where the stubs define one per
    version)."""
    found = {}

    def collect(statements):
        for node in statements:
            if isinstance(node, ast.If):
                collect(node.body)
            elif (isinstance(node, ast.AnnAssign) and isinstance(node.target, ast.Name)
                  and node.target.id.startswith("_") and node.value is not None):
                found.setdefault(node.target.id, ast.unparse(node.value))
            elif (isinstance(node, ast.Assign) and len(node.targets) == 1
                  and isinstance(node.targets[0], ast.Name) and node.targets[0].id.startswith("_")
                  and isinstance(node.value, ast.Call) and ast.unparse(node.value.func) == "TypeVar"):
                # A private type variable reads as its bound.
                bound = next((k.value for k in node.value.keywords if k.arg == "bound"), None)
                found.setdefault(node.targets[0].id,
                                 ast.unparse(bound) if bound is not None else "Any")

    collect(tree.body)
    return found


def _callable(node, qualname, aliases):
    expand = _Aliases(aliases)

    def text(annotation):
        return ast.unparse(expand.visit(annotation)) if annotation is not None else ""

    arguments = node.args
    positional = arguments.posonlyargs + arguments.args
    defaults = [None] * (len(positional) - len(arguments.defaults)) + list(arguments.defaults)
    parameters = [
        Parameter(a.arg, text(a.annotation), None if d is None else ast.unparse(d))
        for a, d in zip(positional, defaults, strict=True)
        if a.arg not in ("self", "cls")
    ]
    for a, d in zip(arguments.kwonlyargs, arguments.kw_defaults, strict=True):
        parameters.append(Parameter(a.arg, text(a.annotation), None if d is None else ast.unparse(d)))
    decorators = {ast.unparse(d) for d in node.decorator_list}
    kind = "property" if "property" in decorators else (
        "classmethod" if "classmethod" in decorators else "method")
    return Callable(qualname, parameters, text(node.returns), ast.get_docstring(node) or "",
                    kind)


def parse_stubs(path=STUBS):
    tree = ast.parse(pathlib.Path(path).read_text())
    aliases = _aliases(tree)
    members = []
    docstrings = {}
    body = tree.body
    for k, node in enumerate(body):
        # A string right after an assignment documents it.
        if (isinstance(node, ast.Expr) and isinstance(node.value, ast.Constant) and k > 0
                and isinstance(body[k - 1], ast.AnnAssign)):
            docstrings[id(body[k - 1])] = node.value.value
    for node in body:
        if isinstance(node, ast.FunctionDef) and not node.name.startswith("_"):
            members.append(_callable(node, node.name, aliases))
        elif isinstance(node, ast.ClassDef) and not node.name.startswith("_"):
            constructor = None
            methods = []
            for item in node.body:
                if not isinstance(item, ast.FunctionDef):
                    continue
                if item.name in ("__new__", "__init__"):
                    constructor = _callable(item, node.name, aliases)
                elif not item.name.startswith("_") or item.name.endswith("__"):
                    qualname = f"{node.name}.{item.name}"
                    # Of overloads, the first is shown: it carries the docstring and the
                    # signature that the runtime's matches.
                    if all(m.qualname != qualname for m in methods):
                        methods.append(_callable(item, qualname, aliases))
            final = any(ast.unparse(d) in ("final", "typing.final") for d in node.decorator_list)
            members.append(Class(node.name, ast.get_docstring(node) or "", constructor, methods,
                                 final))
        elif isinstance(node, ast.AnnAssign) and isinstance(node.target, ast.Name):
            name = node.target.id
            public = not name.startswith("_") or (name.startswith("__") and name.endswith("__"))
            if not public or ast.unparse(node.annotation) == "TypeAlias":
                continue
            members.append(Data(node.target.id, ast.unparse(node.annotation),
                                docstrings.get(id(node), "")))
    return Module(ast.get_docstring(tree) or "", members)


def load_details(path=DETAILS):
    module_spec = importlib.util.spec_from_file_location("velk_api_details", path)
    module = importlib.util.module_from_spec(module_spec)
    module_spec.loader.exec_module(module)
    return module.DETAILS


def _signature(c):
    parts = []
    for p in c.parameters:
        item = p.name + (f": {p.annotation}" if p.annotation else "")
        if p.default is not None:
            item += f" = {p.default}"
        parts.append(item)
    return f"({', '.join(parts)})" + (f" -> {c.returns}" if c.returns else "")


def _indent(text, prefix):
    return [prefix + line if line.strip() else "" for line in text.strip("\n").splitlines()]


def _body(c, details, prefix, location):
    """The description, fields and example of one callable, at indentation `prefix`."""
    lines = []
    if c.docstring:
        lines += [*_indent(c.docstring, prefix), ""]
    if details is None:
        return lines
    if details.get("summary"):
        lines += [*_indent(details["summary"], prefix), ""]
    documented = details.get("params", {})
    stub_names = [p.name for p in c.parameters]
    for name in documented:
        if name not in stub_names:
            logger.warning("%s: details document parameter %r, which the stubs do not have",
                           c.qualname, name, location=location)
    for p in c.parameters:
        if p.name not in documented:
            logger.warning("%s: parameter %r of the stubs has no details", c.qualname, p.name,
                           location=location)
            continue
        lines.append(f"{prefix}:param {p.name}: {documented[p.name]}")
        if p.annotation:
            lines.append(f"{prefix}:type {p.name}: ``{p.annotation}``")
    if details.get("returns"):
        lines.append(f"{prefix}:returns: {details['returns']}")
        if c.returns:
            lines.append(f"{prefix}:rtype: ``{c.returns}``")
    for exception, when in details.get("raises", {}).items():
        lines.append(f"{prefix}:raises {exception}: {when}")
    lines.append("")
    if details.get("example"):
        lines += [f"{prefix}.. rubric:: Example", "", f"{prefix}.. code-block:: pycon", ""]
        lines += [*_indent(details["example"], prefix + "   "), ""]
    return lines


def render(module, details, location=None):
    """reST lines of the whole reference."""
    lines = []
    names = set()
    for member in module.members:
        if isinstance(member, Data):
            names.add(member.name)
            lines += [f".. py:data:: {member.name}", "   :module: velk",
                      f"   :type: {member.annotation}", ""]
            extra = details.get(member.name, {})
            text = member.docstring or extra.get("summary", "")
            if member.docstring and extra.get("summary"):
                text += "\n\n" + extra["summary"]
            lines += [*_indent(text, "   "), ""]
            if extra.get("example"):
                lines += ["   .. rubric:: Example", "", "   .. code-block:: pycon", ""]
                lines += [*_indent(extra["example"], "      "), ""]
        elif isinstance(member, Callable):
            names.add(member.qualname)
            lines += [f".. py:function:: {member.qualname}{_signature(member)}",
                      "   :module: velk", ""]
            lines += _body(member, details.get(member.qualname), "   ", location)
        else:
            names.add(member.name)
            constructor = member.constructor or Callable(member.name, [], "", "")
            signature = _signature(dataclasses.replace(constructor, returns=""))
            lines += [f".. py:class:: {member.name}{signature}", "   :module: velk"]
            if member.final:
                lines.append("   :final:")
            lines.append("")
            lines += [*_indent(member.docstring, "   "), ""]
            lines += _body(dataclasses.replace(constructor, docstring=""),
                           details.get(member.name), "   ", location)
            for method in member.methods:
                names.add(method.qualname)
                short = method.qualname.split(".", 1)[1]
                if method.kind == "property":
                    lines += [f"   .. py:property:: {short}", f"      :type: {method.returns}", ""]
                    lines += _body(dataclasses.replace(method, returns=""),
                                   details.get(method.qualname), "      ", location)
                    continue
                lines += [f"   .. py:method:: {short}{_signature(method)}"]
                if method.kind == "classmethod":
                    lines.append("      :classmethod:")
                lines.append("")
                lines += _body(method, details.get(method.qualname), "      ", location)
    for name in details:
        if name not in names:
            logger.info("velk reference: details of %s, which the stubs do not have, not shown",
                        name)
    return lines


def _escaped(text):
    """Plain text as reST: no markup."""
    text = text.replace("\\", "\\\\")
    for character in "*_`|[":
        text = text.replace(character, "\\" + character)
    return text


def render_examples(examples=EXAMPLES):
    """reST lines of the gallery: every examples/*.py, its first docstring paragraph, the picture
    it draws (a docs/NAME.png that its text names) and its code."""
    lines = []
    for path in sorted(examples.glob("*.py")):
        source = path.read_text()
        docstring = ast.get_docstring(ast.parse(source)) or ""
        lead = " ".join(docstring.split("\n\n")[0].split())
        lines += [path.name, "-" * len(path.name), "", _escaped(lead), ""]
        for picture in sorted(set(re.findall(r"docs/([\w.-]+\.png)", source))):
            if (ROOT / "docs" / picture).is_file():
                lines += [f".. image:: /{picture}", f"   :alt: the picture that {path.name} draws",
                          ""]
        lines += [f".. literalinclude:: /../examples/{path.name}", "   :language: python", ""]
    return lines


class VelkApi(SphinxDirective):
    has_content = False

    def run(self):
        self.env.note_dependency(str(STUBS))
        self.env.note_dependency(str(DETAILS))
        lines = render(parse_stubs(), load_details(), location=self.get_location())
        container = nodes.container()
        self.state.nested_parse(StringList(lines, source=str(STUBS)), self.content_offset,
                                container)
        return container.children


class VelkExamples(SphinxDirective):
    has_content = False

    def run(self):
        for path in EXAMPLES.glob("*.py"):
            self.env.note_dependency(str(path))
        container = nodes.container()
        nested_parse_with_titles(self.state, StringList(render_examples(), source=str(EXAMPLES)),
                                 container, self.content_offset)
        return container.children


def setup(app):
    app.add_directive("velk-api", VelkApi)
    app.add_directive("velk-examples", VelkExamples)
    return {"version": "1", "parallel_read_safe": True, "parallel_write_safe": True}
