<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="de_DE" sourcelanguage="en">
<context>
    <name>ombrix</name>
    <message>
        <source>Requesting notification access…</source>
        <translation>Benachrichtigungszugriff wird angefordert …</translation>
    </message>
    <message>
        <source>Opening Ombrix Web…</source>
        <translation>Ombrix Web wird geöffnet …</translation>
    </message>
    <message>
        <source>Waiting for browser approval…</source>
        <translation>Warten auf Bestätigung im Browser …</translation>
    </message>
    <message>
        <source>Activating notification receiver…</source>
        <translation>Benachrichtigungsempfänger wird aktiviert …</translation>
    </message>
    <message>
        <source>Ombrix account not connected</source>
        <translation>Ombrix-Konto nicht verbunden</translation>
    </message>
    <message>
        <source>No desktop notification service is running. Start one to use Ombrix Notifications.</source>
        <translation>Es läuft kein Desktop-Benachrichtigungsdienst. Starten Sie einen, um Ombrix Notifications zu verwenden.</translation>
    </message>
    <message>
        <source>Ombrix couldn’t start the connection.</source>
        <translation>Ombrix konnte die Verbindung nicht einleiten.</translation>
    </message>
    <message>
        <source>The connection link expired. Try again.</source>
        <translation>Der Verbindungslink ist abgelaufen. Bitte versuchen Sie es erneut.</translation>
    </message>
    <message>
        <source>Ombrix couldn’t confirm the connection.</source>
        <translation>Ombrix konnte die Verbindung nicht bestätigen.</translation>
    </message>
    <message>
        <source>Ombrix returned an invalid notification receiver.</source>
        <translation>Ombrix hat einen ungültigen Benachrichtigungsempfänger zurückgegeben.</translation>
    </message>
    <message>
        <source>Ombrix couldn’t activate the notification receiver.</source>
        <translation>Ombrix konnte den Benachrichtigungsempfänger nicht aktivieren.</translation>
    </message>
    <message>
        <source>Ombrix returned an invalid receiver expiration.</source>
        <translation>Ombrix hat ein ungültiges Ablaufdatum für den Empfänger zurückgegeben.</translation>
    </message>
    <message>
        <source>Ombrix Notifications couldn’t save the notification credential in your keyring.</source>
        <translation>Ombrix Notifications konnte die Zugangsdaten für Benachrichtigungen nicht in Ihrem Schlüsselbund speichern.</translation>
    </message>
    <message>
        <source>Connect to Ombrix</source>
        <translation>Mit Ombrix verbinden</translation>
    </message>
    <message>
        <source>Open Ombrix Beta</source>
        <translation>Ombrix Beta öffnen</translation>
    </message>
    <message>
        <source>Show Test Notification</source>
        <translation>Testbenachrichtigung anzeigen</translation>
    </message>
    <message>
        <source>Quit Ombrix Notifications</source>
        <translation>Ombrix Notifications beenden</translation>
    </message>
    <message>
        <source>Live notifications connected</source>
        <translation>Live-Benachrichtigungen verbunden</translation>
    </message>
    <message>
        <source>Reconnecting to Ombrix…</source>
        <translation>Verbindung zu Ombrix wird wiederhergestellt …</translation>
    </message>
    <message>
        <source>Ombrix rejected the notification connection</source>
        <translation>Ombrix hat die Benachrichtigungsverbindung abgelehnt</translation>
    </message>
    <message>
        <source>Connect to Ombrix to receive notifications</source>
        <translation>Verbinden Sie sich mit Ombrix, um Benachrichtigungen zu erhalten</translation>
    </message>
    <message>
        <source>Live notifications unavailable</source>
        <translation>Live-Benachrichtigungen nicht verfügbar</translation>
    </message>
    <message>
        <source>Unlock your keyring to receive notifications</source>
        <translation>Entsperren Sie Ihren Schlüsselbund, um Benachrichtigungen zu erhalten</translation>
    </message>
    <message>
        <source>No keyring is available for notifications</source>
        <translation>Für Benachrichtigungen ist kein Schlüsselbund verfügbar</translation>
    </message>
    <message>
        <source>No desktop notification service is running</source>
        <translation>Es läuft kein Desktop-Benachrichtigungsdienst</translation>
    </message>
    <message>
        <source>This is a test notification. Click to open Ombrix Beta.</source>
        <translation>Dies ist eine Testbenachrichtigung. Klicken Sie darauf, um Ombrix Beta zu öffnen.</translation>
    </message>
    <message>
        <source>The notification request failed. Try again.</source>
        <translation>Die Benachrichtigungsanfrage ist fehlgeschlagen. Bitte versuchen Sie es erneut.</translation>
    </message>
    <message>
        <source>No desktop notification service is running. Start one to see the preview.</source>
        <translation>Es läuft kein Desktop-Benachrichtigungsdienst. Starten Sie einen, um die Vorschau zu sehen.</translation>
    </message>
    <message>
        <source>The test notification could not be delivered.</source>
        <translation>Die Testbenachrichtigung konnte nicht zugestellt werden.</translation>
    </message>
    <message>
        <source>Close</source>
        <translation>Schließen</translation>
    </message>
    <message>
        <source>Your keyring stayed locked, so the notification credential couldn’t be saved. Connect again to receive notifications.</source>
        <translation>Ihr Schlüsselbund blieb gesperrt, daher konnten die Zugangsdaten für Benachrichtigungen nicht gespeichert werden. Verbinden Sie sich erneut, um Benachrichtigungen zu erhalten.</translation>
    </message>
    <message>
        <source>Open your wallet to receive notifications</source>
        <translation>Öffnen Sie Ihre digitale Brieftasche, um Benachrichtigungen zu erhalten</translation>
    </message>
    <message>
        <source>The keyring is not answering</source>
        <translation>Der Schlüsselbund antwortet nicht</translation>
    </message>
    <message>
        <source>Unlock Keyring…</source>
        <translation>Schlüsselbund entsperren…</translation>
    </message>
    <message>
        <source>Disconnect…</source>
        <translation>Trennen…</translation>
    </message>
    <message>
        <source>Forget the Ombrix account on this computer? Notifications stop until you connect again.</source>
        <translation>Das Ombrix-Konto auf diesem Computer vergessen? Benachrichtigungen kommen erst wieder, wenn Sie sich erneut verbinden.</translation>
    </message>
    <message>
        <source>The Ombrix account is forgotten on this computer.</source>
        <translation>Das Ombrix-Konto ist auf diesem Computer vergessen.</translation>
    </message>
    <message>
        <source>Unlock your keyring to forget the Ombrix account.</source>
        <translation>Entsperren Sie Ihren Schlüsselbund, um das Ombrix-Konto zu vergessen.</translation>
    </message>
    <message>
        <source>The Ombrix account could not be removed from your keyring.</source>
        <translation>Das Ombrix-Konto konnte nicht aus Ihrem Schlüsselbund entfernt werden.</translation>
    </message>
    <message>
        <source>The keyring did not answer in time: the Ombrix account may have been removed. Notifications resume if it is still there.</source>
        <translation>Der Schlüsselbund hat nicht rechtzeitig geantwortet: Das Ombrix-Konto wurde möglicherweise entfernt. Benachrichtigungen kommen wieder, falls es noch vorhanden ist.</translation>
    </message>
    <message>
        <source>Your keyring is locked</source>
        <translation>Ihr Schlüsselbund ist gesperrt</translation>
    </message>
    <message>
        <source>Open Wallet…</source>
        <translation>Digitale Brieftasche öffnen…</translation>
    </message>
    <message>
        <source>Your wallet is closed</source>
        <translation>Ihre digitale Brieftasche ist geschlossen</translation>
    </message>
</context>
</TS>
