"""Sample data of the plugin: the photographs the examples segment."""


def camera():
    """scikit-image's camera photograph, 512 x 512 uint8, grey."""
    from skimage import data
    return [(data.camera(), {"name": "camera"})]


def astronaut():
    """scikit-image's astronaut photograph, 512 x 512 RGB uint8."""
    from skimage import data
    return [(data.astronaut(), {"name": "astronaut", "rgb": True})]
