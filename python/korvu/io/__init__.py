"""The files of the korvu command and of korvu.stack: `readers` describes
and decodes every kind of input behind one dispatch, `inputs` checks an
input path before anything is opened, `writers` writes arrays, and
`outputs` makes every output appear whole or not at all."""
