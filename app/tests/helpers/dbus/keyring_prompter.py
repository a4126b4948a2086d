'''A keyring prompter for tests that takes every prompt and never answers it,
like an unlock dialog that nobody answers (python3-dbusmock template).'''

BUS_NAME = 'org.gnome.keyring.SystemPrompter'
MAIN_OBJ = '/org/gnome/keyring/Prompter'
MAIN_IFACE = 'org.gnome.keyring.internal.Prompter'
SYSTEM_BUS = False


def load(mock, parameters):
    # pylint: disable=unused-argument
    mock.AddMethods(MAIN_IFACE, [
        ('BeginPrompting', 'o', '', ''),
        ('PerformPrompt', 'ossa{sv}s', '', ''),
        ('StopPrompting', 'o', '', ''),
    ])
