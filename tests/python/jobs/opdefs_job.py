"""The declared operations, read back from TensorFlow's op registry."""
from tensorflow.python.framework import op_def_registry

from common import check, done, ops  # noqa: F401  (loading registers the ops)


def attrs(op):
    out = []
    for a in op.attr:
        s = f"{a.name}:{a.type}"
        if a.HasField("default_value"):
            s += "=" + str(a.default_value).strip().replace("\n", " ")
        if a.allowed_values.list.type or a.allowed_values.list.s:
            s += " allowed=" + str(a.allowed_values.list).strip().replace("\n", " ")
        if a.has_minimum:
            s += f" min={a.minimum}"
        out.append(s)
    return out


def args(lst):
    return [(a.name, a.type_attr or a.type, a.number_attr) for a in lst]


TYPES = ("T:type allowed=" + " ".join(
    f"type: DT_{t}" for t in ["FLOAT", "HALF", "BFLOAT16", "DOUBLE", "INT8", "UINT8", "INT16", "UINT16",
                              "INT32", "UINT32", "INT64", "UINT64", "COMPLEX64", "COMPLEX128", "BOOL"]))
REDUCTIONS = 'op:string allowed=s: "sum" s: "avg" s: "min" s: "max" s: "prod"'
KEY = 'key:string=s: ""'
SET = "process_set_id:int=i: 0"
want = {
    "Init": ([("user_gpuid", 3, "")],
             [(n, 3, "") for n in ["rank", "size", "local_rank", "local_size", "local_gpuid"]],
             ["mode:string", "pci:bool=b: false", "dbg:bool=b: false", "comm:int=i: -1"],
             "\n    Qelwork (QEL) Init\n    "),
    "AllReduceN": ([("input", "T", "N")], [("output", "T", "N")],
                   [REDUCTIONS + ' s: "adasum"', "N:int min=1", TYPES, "mpi:bool=b: false",
                    "check:float=f: 0", 'key:string=s: ""', "labels:list(string)=list { }", SET],
                   "\n    Qelwork (QEL) AllReduce\n    "),
    "AllReduceAsync": ([("event_id", 3, ""), ("inputs", "T", "N")], [("output", 3, "")],
                       ["T:type allowed=type: DT_FLOAT type: DT_HALF", "N:int min=1",
                        'key:string=s: ""'],
                       "\n    Qelwork (QEL) AllReduceAsync\n    "),
    "Wait": ([("input", "T", "")], [("output", 3, "")], ["T:type"],
             "\n    Qelwork (QEL) Wait\n    "),
    "Bcast": ([("input", "T", "")], [("output", "T", "")],
              ["T:type", "root:int=i: 0", 'key:string=s: ""', SET],
              "\n    Qelwork (QEL) Broadcast\n    "),
    "AllReduce": ([("input", "T", "")], [("output", "T", "")], ["T:type", 'key:string=s: ""', SET],
                  "\n    Qelwork (QEL) Base AllReduce\n    "),
    "Join": ([], [("last_joined", 3, "")], [SET],
             "This process has run out of data; completes once every process has joined."),
    "Allgather": ([("input", "T", "N")], [("output", "T", "N")], ["N:int min=1", TYPES, KEY, SET],
                  "Every process's tensors, concatenated along the first dimension in rank order."),
    "Alltoall": ([("input", "T", ""), ("splits", 9, "")], [("output", "T", ""), ("received_splits", 9, "")],
                 [TYPES, KEY, SET], "Sends rows of input to every process and returns the rows sent to this one."),
    "Reducescatter": ([("input", "T", "N")], [("output", "T", "N")], [REDUCTIONS, "N:int min=1", TYPES, KEY, SET],
                      "Reduces every process's tensors and keeps this process's share of the result."),
}
for name, (ins, outs, ats, doc) in want.items():
    op = op_def_registry.get(name)
    check(op is not None, f"{name} not registered")
    check(args(op.input_arg) == ins, f"{name} inputs {args(op.input_arg)}")
    check(args(op.output_arg) == outs, f"{name} outputs {args(op.output_arg)}")
    check(attrs(op) == ats, f"{name} attrs {attrs(op)}")
    check(op.is_stateful, f"{name} not stateful")
    # The registry drops documentation; the generated wrapper keeps it.
    snake = {"AllReduceN": "all_reduce_n", "AllReduceAsync": "all_reduce_async",
             "AllReduce": "all_reduce"}.get(name, name.lower())
    wrapper_doc = getattr(ops, snake).__doc__
    check(wrapper_doc.strip().splitlines()[0] == doc.strip(), f"{name} doc {wrapper_doc[:60]!r}")
done("op definitions")

# Loading builds no kernel and needs no Init: nothing is logged at exit.
